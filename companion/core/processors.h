// How many processors the companion's own work may spread over.
#ifndef COMPANION_CORE_PROCESSORS_H_
#define COMPANION_CORE_PROCESSORS_H_

namespace companion {

// The processors this process may run on, at least 1: on Linux those its affinity allows (a
// process held to some of the machine's by taskset or a container's cpuset runs on those only),
// elsewhere the machine's. Thread-safe.
int usable_processors();

}  // namespace companion

#endif  // COMPANION_CORE_PROCESSORS_H_
