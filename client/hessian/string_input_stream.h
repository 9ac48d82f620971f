#pragma once
// A Hessian byte source over a string held in memory (a reply body).
#include <cstddef>
#include <string>

#include "client/hessian/input_stream.h"

namespace hessian {

// Reads a copy of a byte string.
class string_input_stream : public input_stream {
public:
    explicit string_input_stream(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}
    int read() override;
    bool eof() const override { return pos_ >= length_; }

private:
    std::string bytes_;
    size_t pos_ = 0;
    size_t length_;
};

}  // namespace hessian
