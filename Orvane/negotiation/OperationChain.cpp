#include "Orvane/negotiation/OperationChain.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void OperationChain::nestedAwait() {
    std::fputs("OperationChain: an operation awaited an entry of its own chain, which can never "
               "start before the operation ends\n",
               stderr);
    std::abort();
}

std::shared_ptr<const OperationChain::Running>& OperationChain::current() {
    // The operation whose body the chain is running on this thread right now, if any.
    thread_local std::shared_ptr<const Running> running;
    return running;
}

} // namespace orvane
