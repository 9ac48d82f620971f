/*
 * Each service call reads the service host and the method's path from the client settings file,
 * makes one Hessian call through CallService, and turns the reply into the caller's result; an
 * io_exception from the call is caught and becomes the empty result, and so does a reply of the
 * wrong type.
 */
#include "client/service/LoginService.h"

#include <memory>
#include <string_view>
#include <vector>

#include "client/base/ClientSettings.h"
#include "client/service/HessianProxy.h"
#include "client/hessian/exceptions.h"
#include "platform/Process.h"

using namespace hessian::wrappers;

namespace {

// Text arguments end at their first zero byte, as the service has always seen them.
std::unique_ptr<String> TextArgument(const std::string& text) {
    // find gives npos when there is no zero byte, and substr then keeps the whole text.
    return std::make_unique<String>(text.substr(0, text.find('\0')));
}

// Throws io_exception like HessianCall.
std::unique_ptr<Object> CallService(const char* pathKey, std::string_view method,
                                    const std::vector<const Object*>& args, tav::HttpCancel* cancel) {
    // Read afresh each time, so an edited settings file counts at the next call.
    std::string settings = ClientSettingsPath(tav::InstallFolder());
    HessianProxy proxy(ReadClientSetting("HessionObject", settings), ReadClientSetting(pathKey, settings));
    proxy.cancel = cancel;
    return HessianCall(proxy, method, args);
}

// A Fault, a null reply or any other non-String value gives the empty string.
std::string TextResult(const Object* value) {
    auto* text = dynamic_cast<const String*>(value);
    return text ? hessian::HessianStringToText(*text) : std::string();
}

std::string CallForText(const char* pathKey, std::string_view method, const std::vector<const Object*>& args,
                        tav::HttpCancel* cancel) {
    try {
        return TextResult(CallService(pathKey, method, args, cancel).get());
    } catch (const hessian::exceptions::io_exception&) {
        return {};
    }
}

}  // namespace

std::string RemoteLogin(const std::string& user, const std::string& password, tav::HttpCancel* cancel) {
    auto userArg = TextArgument(user);
    auto passwordArg = TextArgument(password);
    // The argument objects stay alive in this scope for the whole call; the vector holds only
    // borrowed pointers.
    return CallForText("LoginObject", "remoteLogin", {userArg.get(), passwordArg.get()}, cancel);
}

std::string AnonymousLogin(tav::HttpCancel* cancel) {
    return CallForText("LoginObject", "anonymousLogin", {}, cancel);
}

void AnonymousLogout(int32_t guestUserId, tav::HttpCancel* cancel) {
    Integer id(guestUserId);
    try {
        CallService("LoginObject", "anonymousLogout", {&id}, cancel);
    } catch (const hessian::exceptions::io_exception&) {
    }
}

int32_t GetUserByAuthKey(const std::string& authKey, tav::HttpCancel* cancel) {
    auto key = TextArgument(authKey);
    try {
        auto value = CallService("QueryObject", "getUserByAuthKey", {key.get()}, cancel);
        // Only a Long counts; its value is cut to the low 32 bits, so 4294967301 gives 5 and
        // 4294967295 gives -1, the same as the failure value.
        if (auto* id = dynamic_cast<const Long*>(value.get()))
            return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id->GetValue())));
    } catch (const hessian::exceptions::io_exception&) {
    }
    // Reached on a non-Long reply, a null reply or a caught io_exception.
    return -1;
}

std::string RequestAuthKey(const std::string& authKey, tav::HttpCancel* cancel) {
    auto key = TextArgument(authKey);
    return CallForText("LoginObject", "authKey", {key.get()}, cancel);
}
