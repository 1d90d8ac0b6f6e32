// Many images at once: worker processes forked from the one holding the
// loaded driver (the image runner is one per process, so workers are
// processes, not threads), each taking the next image as it is free; the
// results come back in input order whatever the scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/report.h"

namespace tools {

// The processors this process may run on.
unsigned AvailableCores();

// Runs Job for items 0..Count-1 on Jobs processes (in this one when Jobs is
// 1) and hands each result to Done in item order, as soon as it and every
// item before it are in. A job's std::exception becomes {"error": what}; an
// item whose worker ended before answering gets {"error": why}. Tick is
// called with the number of results in at least ten times a second. With
// several processes the items are taken in decreasing Cost (where given,
// one a item), so a large one left to the end does not run alone.
void RunInOrder(size_t count, unsigned jobs, const std::function<ReportDoc(size_t)>& job,
                const std::function<void(size_t, ReportDoc)>& done, const std::function<void(size_t)>& tick,
                const std::vector<uint64_t>& cost = {});

// The order the workers take items in: decreasing Cost, ties and a Cost of
// another length in item order.
std::vector<size_t> TakingOrder(size_t count, const std::vector<uint64_t>& cost);

// Each file's size in bytes (0 where it cannot be read): the cost of
// checking it, for RunInOrder.
std::vector<uint64_t> FileSizes(const std::vector<std::string>& files);

// The kind of a refusal, from its reason's documented form ("unsigned",
// "signer revoked", "not a valid PE image", ...).
std::string RefusalClass(const std::string& reason);

}  // namespace tools
