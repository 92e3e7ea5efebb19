/*
 * Takes waiting connections off a listening socket in a bounded loop and sorts each accept error
 * into one of two kinds: skip it and go on, or end the round with a reason and the errno value.
 */
#include "Platform/network/AcceptPending.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace orvane::platform {

namespace {

// Accepts per round.
constexpr int acceptBatch = 64;

} // namespace

AcceptStop acceptPending(const int& descriptor, const std::function<void(int)>& onAccepted) {
    for (int i = 0; i < acceptBatch && descriptor >= 0; ++i) {
        // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so both
        // flags are set here.
        const int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted >= 0) {
            onAccepted(accepted);
            continue;
        }
        const int code = errno;
        switch (code) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return {AcceptStop::Reason::drained, code};
        // A skipped error uses up one of the 64 turns, so a long run of them ends the round as
        // well.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        // A connection's own network error, passed on by accept.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return {AcceptStop::Reason::exhausted, code};
        default:
            return {AcceptStop::Reason::failed, code};
        }
    }
    return {AcceptStop::Reason::batchDone};
}

} // namespace orvane::platform
