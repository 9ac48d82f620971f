#pragma once
// Writes Hessian 1.0 calls. Holds no state: every operation appends to the caller's
// byte string.
#include <string>
#include <string_view>

#include "client/hessian/wrappers.h"

namespace hessian {

class hessian_output {
public:
    // 'c' 1 0 'm', the 16-bit byte length and the bytes of the method name.
    void start_call(std::string& out, std::string_view method);
    // One value, dispatched on its type name. Throws io_exception for an unknown type,
    // a null value, invalid UTF-8 text, or text above 65535 UTF-16 units.
    void write_object(std::string& out, const wrappers::Object* value);
    // References are never written: a null stands in.
    void write_ref(std::string& out);
};

}  // namespace hessian
