#include "tools/imagecheck/corpus.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

namespace tools {

namespace {

// A result on the wire: item index, length, then the report as MessagePack
// (which keeps a file name that is not UTF-8 as it is).
struct Header {
  uint64_t index;
  uint64_t size;
};

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ReportDoc RunJob(const std::function<ReportDoc(size_t)>& job, size_t i) {
  try {
    return job(i);
  } catch (const std::exception& e) {
    return ReportDoc::object({{"error", e.what()}});
  }
}

[[noreturn]] void Worker(int fd, std::atomic<uint64_t>* next, const std::vector<size_t>& order,
                         const std::function<ReportDoc(size_t)>& job) {
  for (;;) {
    uint64_t k = next->fetch_add(1);
    if (k >= order.size()) break;
    size_t i = order[k];
    std::vector<uint8_t> bytes = ReportDoc::to_msgpack(RunJob(job, i));
    Header h{i, bytes.size()};
    if (!WriteAll(fd, &h, sizeof h) || !WriteAll(fd, bytes.data(), bytes.size())) break;
  }
  _exit(0);  // nothing of the parent's (buffered output, destructors) runs twice
}

struct Channel {
  int fd;
  pid_t pid;
  std::vector<uint8_t> in;
};

std::string EndOf(int status) {
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

unsigned AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::vector<uint64_t> FileSizes(const std::vector<std::string>& files) {
  std::vector<uint64_t> sizes;
  sizes.reserve(files.size());
  for (const std::string& f : files) {
    std::error_code ec;
    uint64_t n = std::filesystem::file_size(f, ec);
    sizes.push_back(ec ? 0 : n);
  }
  return sizes;
}

std::vector<size_t> TakingOrder(size_t count, const std::vector<uint64_t>& cost) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  if (cost.size() == count)
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
  return order;
}

void RunInOrder(size_t count, unsigned jobs, const std::function<ReportDoc(size_t)>& job,
                const std::function<void(size_t, ReportDoc)>& done, const std::function<void(size_t)>& tick,
                const std::vector<uint64_t>& cost) {
  if (jobs > count) jobs = static_cast<unsigned>(count);
  if (jobs <= 1) {
    for (size_t i = 0; i < count; ++i) {
      done(i, RunJob(job, i));
      tick(i + 1);
    }
    return;
  }
  std::vector<size_t> order = TakingOrder(count, cost);
  void* shared =
      mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED)
    throw std::runtime_error(std::string("no shared memory for the workers: ") + strerror(errno));
  auto* next = new (shared) std::atomic<uint64_t>(0);
  std::cout.flush();
  std::cerr.flush();
  std::vector<Channel> workers;
  for (unsigned w = 0; w < jobs; ++w) {
    int p[2];
    if (pipe(p) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      for (const Channel& c : workers) close(c.fd);
      Worker(p[1], next, order, job);
    }
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      break;
    }
    workers.push_back({p[0], pid, {}});
  }
  std::map<size_t, ReportDoc> waiting;
  size_t emitted = 0, in = 0;
  auto emit = [&] {
    for (auto it = waiting.find(emitted); it != waiting.end(); it = waiting.find(emitted)) {
      done(emitted, std::move(it->second));
      waiting.erase(it);
      ++emitted;
    }
  };
  if (workers.empty()) {  // no process could be made: this one does it all
    for (uint64_t k = next->fetch_add(1); k < count; k = next->fetch_add(1)) waiting[order[k]] = RunJob(job, order[k]);
    in = waiting.size();
  }
  std::vector<std::string> ends;
  std::vector<Channel*> open;
  for (Channel& c : workers) open.push_back(&c);
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (Channel* c : open) fds.push_back({c->fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t k = 0; n > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Channel& c = *open[k];
      uint8_t buf[65536];
      ssize_t r = read(c.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.insert(c.in.end(), buf, buf + r);
      size_t at = 0;
      while (c.in.size() - at >= sizeof(Header)) {
        Header h;
        memcpy(&h, &c.in[at], sizeof h);
        if (c.in.size() - at - sizeof h < h.size) break;
        const uint8_t* body = &c.in[at + sizeof h];
        waiting[h.index] = ReportDoc::from_msgpack(body, body + h.size);
        ++in;
        at += sizeof h + h.size;
      }
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
    }
    std::erase_if(open, [](const Channel* c) { return c->fd < 0; });
    emit();
    tick(in);
  }
  for (const Channel& c : workers) {
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ends.push_back(EndOf(status));
  }
  munmap(shared, sizeof(std::atomic<uint64_t>));
  // An item a worker took and never answered: that worker ended early.
  std::string why = "no result: a worker process ended before answering";
  if (!ends.empty()) why += " (" + ends.front() + ")";
  for (size_t i = 0; i < count; ++i)
    if (i >= emitted && waiting.find(i) == waiting.end()) waiting[i] = ReportDoc::object({{"error", why}});
  emit();
  tick(count);
}

std::string RefusalClass(const std::string& reason) {
  auto starts = [&](const char* p) { return reason.rfind(p, 0) == 0; };
  auto has = [&](const char* p) { return reason.find(p) != std::string::npos; };
  if (starts("unexplained")) return "unexplained";
  if (starts("not a valid PE image")) return "not a valid PE image";
  if (starts("no valid signature and no digest in db (unsigned)")) return "unsigned";
  if (starts("no valid signature and no digest in db")) return "no db entry vouches for a signature";
  if (starts("dbx cannot be read") || starts("dbx is malformed") || starts("the crypto service could not decide dbx"))
    return "dbx unusable";
  if (starts("signature at ") && (has(": signer in dbx") || has(": chain certificate in dbx"))) return "signer revoked";
  if (starts("SHA-") && has(" digest in dbx ")) return "digest revoked";
  if (starts("the SHA-512 digest could not be computed") || starts("a digest could not be computed"))
    return "digest not computed";
  if (starts("blocked by policy")) return "blocked by policy";
  if (starts("no crypto service")) return "no crypto service";
  if (starts("deferred until the end of DXE")) return "deferred";
  return "other";
}

}  // namespace tools
