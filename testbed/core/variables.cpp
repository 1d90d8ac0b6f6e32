// Variables with attributes, the EFI_BUFFER_TOO_SMALL protocol, every read
// and write recorded, and injected read and write errors.
#include <cstring>

#include "testbed/core/services.h"

namespace tb {

std::u16string TestBed::Impl::Name(const CHAR16* n) {
  std::u16string s;
  // Copying stops after 4096 units, so longer names that agree up to there share one key.
  for (size_t i = 0; n[i] != 0 && i < 4096; ++i) s.push_back(n[i]);
  return s;
}

EFI_STATUS EFIAPI TestBed::Impl::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size,
                                             VOID* data) {
  Check("GetVariable", TPL_CALLBACK);
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  TestBed& b = B();
  std::u16string n = Name(name);
  // Counted before any lookup, so failed reads and reads of missing variables count too. A size
  // query followed by the real read counts as two.
  ++b.var_reads_[n];
  // Failures are keyed by name alone and looked up before the store, so they apply to any vendor
  // GUID and even to a variable that does not exist.
  auto f = b.var_read_fail_.find(n);
  if (f != b.var_read_fail_.end()) return f->second;
  auto it = b.vars_.find({n, *guid});
  if (it == b.vars_.end()) return EFI_NOT_FOUND;
  const Variable& v = it->second;
  // With 4 bytes stored and a size of 2, the caller gets size 4 back and no data. Null data is
  // accepted here, which permits the usual first call with size 0.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only when the stated size is large enough, so a null buffer is an error unless there
  // is nothing to copy.
  if (data == nullptr && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attrs != nullptr) *attrs = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  Check("GetNextVariableName", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                                             const VOID* data) {
  Check("SetVariable", TPL_CALLBACK);
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  TestBed& b = B();
  std::u16string n = Name(name);
  auto f = b.var_write_fail_.find(n);
  // Returns before the write is logged, so an injected failure leaves both the store and
  // VariableWrites() unchanged.
  if (f != b.var_write_fail_.end()) return f->second;
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  // Logged before the delete test, so deletions appear as well, even one that ends in
  // EFI_NOT_FOUND.
  b.var_writes_.push_back({n, *guid, attrs, bytes});
  // Zero size or neither access attribute means delete: 4 bytes with only
  // EFI_VARIABLE_NON_VOLATILE remove the variable.
  if (size == 0 || (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return b.vars_.erase({n, *guid}) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  b.vars_[{n, *guid}] = {bytes, attrs};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  Check("QueryVariableInfo", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

// Bypasses the service's rules: empty data stores an empty variable instead of deleting it.
void TestBed::SetVariable(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data,
                          uint32_t attributes) {
  vars_[{name, guid}] = {data, attributes};
}
// The pointer stays valid until the variable is deleted; overwriting the variable changes what it
// points at.
const Variable* TestBed::FindVariable(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}
void TestBed::DeleteVariable(const std::u16string& name, const EFI_GUID& guid) { vars_.erase({name, guid}); }
// Nothing here removes an injected failure; a later call for the same name replaces its status.
void TestBed::FailVariableRead(const std::u16string& name, EFI_STATUS status) { var_read_fail_[name] = status; }
void TestBed::FailVariableWrite(const std::u16string& name, EFI_STATUS status) { var_write_fail_[name] = status; }
uint64_t TestBed::VariableReads(const std::u16string& name) const {
  // Uses find rather than indexing, which would insert the name and make it show up in
  // VariableReadNames().
  auto it = var_reads_.find(name);
  return it == var_reads_.end() ? 0 : it->second;
}
std::optional<EFI_STATUS> TestBed::VariableReadFailure(const std::u16string& name) const {
  auto it = var_read_fail_.find(name);
  if (it == var_read_fail_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::u16string> TestBed::VariableReadNames() const {
  std::vector<std::u16string> names;
  for (auto& [name, count] : var_reads_) names.push_back(name);
  return names;
}

}  // namespace tb
