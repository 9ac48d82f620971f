#pragma once
// The proxy the user configured for the system's Internet settings.
#include <cstdint>

// 0 with the proxy's "host:port" text (always terminated) and whether it is
// enabled; -1 when no proxy is configured or the text does not fit.
// The Internet settings key of the registry wins when it holds "ProxyServer"
// (then "ProxyEnable" is required); otherwise the first non-empty of
// https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY, enabled.
int read_system_proxy(char* server, int size, int32_t* enabled);
