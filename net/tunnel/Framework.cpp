/*
 * Brings up the shared event engine and network dispatcher at startup; shutdown first clears the
 * connection maintainer and the UDP listener registry, then releases and destroys the dispatcher
 * before the engine.
 */
#include "net/tunnel/Framework.h"

#include <bit>

void framework_startup() {
    acquire_event_engine();
    acquire_net_event_dispatcher();
    if constexpr (std::endian::native == std::endian::big)
        log_trace(
            "This machine is big endian machine, but macro KPL_BIG_ENDIAN does not defined, please define this "
            "macro in config.h manually and rebuild all the projects");
}

void framework_shutdown() {
    destroy_connection_maintainer();
    udp_listener_registry_clear();
    release_net_event_dispatcher();
    release_event_engine();
    destroy_net_event_dispatcher();
    destroy_event_engine();
}
