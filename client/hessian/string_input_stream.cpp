/*
 * Returns each byte as 0..255 through unsigned char, so bytes above 0x7F never come out negative.
 */
#include "client/hessian/string_input_stream.h"

#include "client/hessian/exceptions.h"

namespace hessian {

int string_input_stream::read() {
    if (pos_ >= length_) throw exceptions::io_exception("string_input_stream::read(): read past end of stream");
    return static_cast<unsigned char>(bytes_[pos_++]);
}

}  // namespace hessian
