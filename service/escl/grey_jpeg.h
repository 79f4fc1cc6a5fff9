// A grey scan's JPEG with its luminance alone: the three-component stream every scan is encoded
// as (YCbCr) carries its grey in Y, and Cb and Cr are flat. The Y component's coefficients are
// copied as they are into a one-component stream, so nothing is decoded or encoded again.
#pragma once

#include <string>
#include <string_view>

namespace quillet::escl {

// The one-component stream with the same luminance, sampling-free, the same quantisation and
// JFIF density; a one-component stream is returned as it is. Throws std::invalid_argument for a
// stream that is not three-component YCbCr or one-component, std::runtime_error with libjpeg's
// message for one it cannot read.
std::string OneChannelJpeg(std::string_view jpeg);

}  // namespace quillet::escl
