#pragma once
// The byte source a Hessian reader takes its bytes from, one at a time.

namespace hessian {

// The byte source of the reader.
class input_stream {
public:
    // The next byte, 0..255; throws io_exception past the end.
    virtual int read() = 0;
    // True when no byte is left.
    virtual bool eof() const = 0;
    virtual ~input_stream() = default;
};

}  // namespace hessian
