#include "Platform/network/AvahiServiceAdvertiser.hpp"

#include "Platform/system/Log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace orvane::platform {
namespace {

const Logger log{"VideoStreamServer"};

// A DNS-SD instance name is one DNS label: at most 63 bytes. Cut longer names at a character
// boundary so that the registration does not fail on them.
std::string serviceLabel(std::string name) {
    constexpr std::size_t limit = 63;
    if (name.size() <= limit) {
        return name;
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    name.resize(cut);
    return name;
}

} // namespace

// One registration. Its callbacks run on the Avahi poll thread (and, for the first client
// state, inside avahi_client_new on the caller's thread); the rest of the advertiser touches it
// only while that thread is not running.
struct AvahiServiceAdvertiser::Session {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    ~Session() {
        if (poll != nullptr) {
            avahi_threaded_poll_stop(poll);
        }
        // Freeing the client frees its group, which removes the service from the network.
        if (client != nullptr) {
            avahi_client_free(client);
        }
        if (poll != nullptr) {
            avahi_threaded_poll_free(poll);
        }
    }

    static void onClientState(AvahiClient* client, AvahiClientState state, void* context) {
        auto* session = static_cast<Session*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            session->registerService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes: withdraw, and register again once the daemon runs.
            if (session->group != nullptr) {
                avahi_entry_group_reset(session->group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            log.error("service advertisement failed: %{public}s",
                      avahi_strerror(avahi_client_errno(client)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* session = static_cast<Session*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            log.info("advertising %{public}s as %{public}s", session->type, session->name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            session->rename();
            session->registerService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            log.error("service advertisement failed: %{public}s",
                      avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        log.info("service name %{public}s is taken; advertising as %{public}s", name, alternative);
        name = alternative;
        avahi_free(alternative);
    }

    void registerService(AvahiClient* client) {
        if (group == nullptr) {
            group = avahi_entry_group_new(client, onGroupState, this);
            if (group == nullptr) {
                log.error("service advertisement failed: %{public}s",
                          avahi_strerror(avahi_client_errno(client)));
                return;
            }
        }
        // Each collision names a new alternative; a bounded number of tries keeps a network
        // that takes every name from spinning here.
        for (int attempt = 0; attempt < 16; ++attempt) {
            avahi_entry_group_reset(group);
            const int added = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                type.c_str(), nullptr, nullptr, port, nullptr);
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            const int committed = added < 0 ? added : avahi_entry_group_commit(group);
            if (committed < 0) {
                log.error("service advertisement failed: %{public}s", avahi_strerror(committed));
            }
            return;
        }
    }
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser() = default;

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() {
    withdraw();
}

void AvahiServiceAdvertiser::advertise(std::string name, std::string type, std::uint16_t port) {
    withdraw();
    auto session = std::make_unique<Session>();
    session->name = serviceLabel(std::move(name));
    session->type = std::move(type);
    session->port = port;
    session->poll = avahi_threaded_poll_new();
    if (session->poll == nullptr) {
        log.info("service advertisement unavailable: %{public}s",
                 avahi_strerror(AVAHI_ERR_NO_MEMORY));
        return;
    }
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon answers, which is the
    // one case to report.
    session->client = avahi_client_new(avahi_threaded_poll_get(session->poll), AvahiClientFlags(0),
                                       Session::onClientState, session.get(), &error);
    if (session->client == nullptr) {
        log.info("service advertisement unavailable: %{public}s", avahi_strerror(error));
        return;
    }
    if (avahi_threaded_poll_start(session->poll) < 0) {
        log.info("service advertisement unavailable: %{public}s",
                 avahi_strerror(AVAHI_ERR_FAILURE));
        return;
    }
    session_ = std::move(session);
}

void AvahiServiceAdvertiser::withdraw() {
    session_.reset();
}

} // namespace orvane::platform
