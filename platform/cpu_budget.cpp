/*
 * Takes a core count from the affinity mask and the smallest quota found in the cgroup folders
 * named by /proc/self/cgroup, then joins them in cores_within. A quota that is missing or
 * unreadable travels as an empty optional and lowers nothing, so a host without cgroups needs no
 * special case. thread_budget stands in front: a valid share in the environment skips the probing
 * altogether.
 */
#include "platform/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// A file that cannot be opened gives an empty string, which both quota parsers turn into no quota,
// so callers may try paths that do not exist.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Takes the leading integer and ignores what follows it; "max", an empty string or a number too
// large for long long gives nothing.
std::optional<long long> whole_number(const std::string& text) {
    std::istringstream in(text);
    long long v = 0;
    if (!(in >> v)) return std::nullopt;
    return v;
}

// The folder `rel` of the hierarchy mounted at `root` and every folder above
// it: a quota set on any of them holds for this process. Inside a container
// the process's own path may not exist (the mount shows its cgroup as the
// root), so the root is always looked at too.
std::vector<std::string> folders_up(const std::string& root, std::string rel) {
    // For root "/sys/fs/cgroup" and rel "/a/b": "/sys/fs/cgroup/a/b", then "/sys/fs/cgroup/a",
    // then the root itself.
    std::vector<std::string> out;
    while (!rel.empty() && rel != "/") {
        out.push_back(root + rel);
        rel.erase(rel.find_last_of('/'));
    }
    out.push_back(root);
    return out;
}

void lower(std::optional<double>& quota, std::optional<double> q) {
    if (q && (!quota || *q < *quota)) quota = q;
}

// The smallest CPU quota over this process's cgroups, v2 and v1.
std::optional<double> cgroup_quota() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<double> quota;
    std::string line;
    while (std::getline(in, line)) {
        // A line reads id:controllers:path, and only the first two colons split it, so the path
        // may hold colons of its own.
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string rel = line.substr(b + 1);
        // No controllers named means the v2 hierarchy; v1 lines list theirs, as in
        // "4:cpu,cpuacct:/a".
        if (controllers.empty()) {
            for (const std::string& dir : folders_up("/sys/fs/cgroup", rel))
                lower(quota, quota_from_cpu_max(first_line(dir + "/cpu.max")));
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            // Compared as a whole name, so "cpuset" and "cpuacct" do not pass for "cpu".
            if (name != "cpu") continue;
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
                for (const std::string& dir : folders_up(mount, rel))
                    lower(quota, quota_from_cfs(first_line(dir + "/cpu.cfs_quota_us"),
                                                first_line(dir + "/cpu.cfs_period_us")));
        }
    }
    return quota;
}

int affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the count of online
    // processors then stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

std::optional<double> quota_from_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    const auto q = whole_number(quota);
    if (!q || *q <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(period);
}

std::optional<double> quota_from_cfs(const std::string& quota, const std::string& period) {
    const auto q = whole_number(quota), p = whole_number(period);
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

int cores_within(int affinity, std::optional<double> quota) {
    int n = std::max(affinity, 1);
    // The 1e-9 absorbs floating-point noise before rounding up: 1.5 gives 2, and a quota a hair
    // above 2.0 stays 2 instead of becoming 3.
    if (quota) n = std::min(n, static_cast<int>(std::ceil(*quota - 1e-9)));
    return std::max(n, 1);
}

int usable_cores() {
    return cores_within(affinity_cores(), cgroup_quota());
}

int thread_budget() {
    // Initialised once, even when threads race to the first call; changing the variable afterwards
    // has no effect.
    static const int budget = [] {
        if (const char* share = std::getenv(kThreadShareVariable)) {
            char* end = nullptr;
            const long v = std::strtol(share, &end, 10);
            // The whole text must be a number, so "4x" and an empty value fall through to
            // usable_cores(), as does one outside 1 to 4096.
            if (end != share && *end == '\0' && v >= 1 && v <= 4096) return static_cast<int>(v);
        }
        return usable_cores();
    }();
    return budget;
}

}  // namespace platform
