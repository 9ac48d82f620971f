#pragma once
// The calls of the login and query services. Each reads the service address from
// TavMusic.ini ([Client] HessionObject and LoginObject or QueryObject) in the
// installation folder at every call, blocks for the whole exchange and never throws:
// every failure gives the empty result. A cancel token, when given, lets another
// thread end a call in progress (it then gives the empty result).
#include <cstdint>
#include <string>

namespace tav {
class HttpCancel;
}

// The authentication key, or one of "ERROR_NOUSER", "ERROR_PASSWORD", "ERROR_LOCK",
// "ERROR_INTERNAL"; empty on failure. User and password travel as UTF-8.
std::string RemoteLogin(const std::string& user, const std::string& password, tav::HttpCancel* cancel = nullptr);
// A guest's authentication key; empty on failure.
std::string AnonymousLogin(tav::HttpCancel* cancel = nullptr);
// Ends a guest login; the answer is not looked at.
void AnonymousLogout(int32_t guestUserId, tav::HttpCancel* cancel = nullptr);
// The user id of an authentication key (the low 32 bits of the service's Long), -1 on failure.
int32_t GetUserByAuthKey(const std::string& authKey, tav::HttpCancel* cancel = nullptr);
// Keeps a login alive; the service's answer text, empty on failure.
std::string RequestAuthKey(const std::string& authKey, tav::HttpCancel* cancel = nullptr);
