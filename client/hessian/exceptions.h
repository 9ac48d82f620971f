#pragma once
// The one exception of the Hessian layer; every protocol error of the writer and the
// reader is thrown as it.
#include <exception>
#include <string>

namespace hessian::exceptions {

class io_exception : public std::exception {
public:
    explicit io_exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace hessian::exceptions
