// How many threads a run may keep busy: the cores it was given (its affinity
// mask, lowered by a cgroup CPU quota as containers and batch systems set
// one), or the share a parent run handed down to it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The variable through which a run tells the children it starts their share
// of its cores (a whole number from 1). Tests set it to force a count.
inline constexpr const char* kThreadShareVariable = "MOSAIC_THREADS";

// The cores this process may run on: its affinity mask, and no more than a
// cgroup CPU quota allows (rounded up). At least 1.
int usable_cores();

// The threads this run plans its work for: the share handed down in
// kThreadShareVariable when that is a whole number from 1, else usable_cores().
// Read once per process.
int thread_budget();

// A cgroup v2 "cpu.max" line ("150000 100000", "max 100000"): the quota in
// cores, none when unlimited or unreadable.
std::optional<double> quota_from_cpu_max(const std::string& text);

// The cgroup v1 pair cpu.cfs_quota_us, cpu.cfs_period_us: the quota in cores,
// none when unlimited (-1) or unreadable.
std::optional<double> quota_from_cfs(const std::string& quota, const std::string& period);

// The cores left of `affinity` under `quota` cores (rounded up), at least 1.
int cores_within(int affinity, std::optional<double> quota);

}  // namespace platform
