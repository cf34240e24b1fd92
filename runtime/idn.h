// Internationalised host names: the ASCII form under which a host name
// written with any Unicode letters is configured, matched and resolved.
#pragma once

#include <cstdint>

struct vorna_string;

// The longest ASCII form accepted, in bytes.
constexpr uint32_t VORNA_IDN_MAX_ASCII = 1023;

// Appends the ASCII form of a UTF-8 host name: every label is prepared for
// comparison (case folded, normalised) and a label that is not then plain
// ASCII takes its "xn--" form. 0 with EINVAL when the text is not valid
// UTF-8, holds characters no host name may hold, a label cannot be encoded
// or the result would be longer than VORNA_IDN_MAX_ASCII; 0 with ENOMEM
// when memory runs out. Nothing is appended on failure.
int vorna_idn_host_to_ascii(vorna_string* destination, const char* host);

// 1 for the code points that separate the labels of a host name: "." and
// the ideographic full stop U+3002.
int vorna_idn_is_label_separator(uint32_t code_point);
