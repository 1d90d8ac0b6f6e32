// Configuration tables, kept in the system table as they change.
#include "testbed/core/services.h"

namespace tb {

EFI_STATUS EFIAPI TestBed::Impl::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  Check("InstallConfigurationTable", TPL_NOTIFY);
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto& t = B().tables_;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->VendorGuid == *guid) {
      // A null table deletes the entry. The erase invalidates the iterator, so the function must
      // return without continuing the loop.
      if (table == nullptr)
        t.erase(it);
      else
        it->VendorTable = table;
      B().SyncTables();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  t.push_back({*guid, table});
  B().SyncTables();
  return EFI_SUCCESS;
}

void TestBed::SyncTables() {
  // The system table points straight into the vector's buffer, which push_back may move, so this
  // must run after every change to tables_.
  st_.NumberOfTableEntries = tables_.size();
  st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Null can mean no entry.
void* TestBed::ConfigTable(const EFI_GUID& guid) const {
  for (auto& t : tables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

}  // namespace tb
