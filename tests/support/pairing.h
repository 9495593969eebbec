// Pairing a running companion with the local review service in tests, as the user does it.
#ifndef TESTS_SUPPORT_PAIRING_H_
#define TESTS_SUPPORT_PAIRING_H_

#include "tests/support/companion_process.h"
#include "tests/support/service_process.h"

namespace testing_support {

// Connects `companion` to `service`'s account unless it is connected already: asks for a
// pairing, confirms its code on the service's verification page and polls once. Throws
// std::runtime_error with the answer when a step is refused or the poll still waits.
void pair_companion(const Companion& companion, const ServiceProcess& service);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PAIRING_H_
