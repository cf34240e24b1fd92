// URLs and request URIs taken apart: the part before the path (scheme and
// authority) and the rest, scheme, host and port, and the split of a
// request URI into its decoded path and its query.
#pragma once

#include <cstdint>

struct vorna_string;

// "scheme://authority/rest" gives prefix "scheme://authority" and rest
// "/rest" (empty without a path). When a "/" comes before the "://" the
// whole URL is the rest. Without "://" the prefix runs to the first ":"
// and the rest from it, or with no ":" the whole URL is the rest. A prefix
// that is not found is left as it was. Outs are optional.
int vorna_url_split_scheme(const vorna_string* url, vorna_string* prefix, vorna_string* rest);
// Splits with vorna_url_split_scheme, then the prefix into scheme (before
// "://"), host (a "[...]" IPv6 host keeps its brackets) and port (decimal,
// 0 when absent or empty). 0 with EINVAL for a "[" host without "]" or not
// followed by ":" or the end, and for a port that is not all digits or
// above 65535. The two unnamed strings are not used. The port is required,
// the other outs optional.
int vorna_url_split(const vorna_string* url, vorna_string* unused_1, vorna_string* unused_2, vorna_string* scheme,
                    vorna_string* host, uint32_t* port, vorna_string* rest);
// Form-decodes a copy of the component in the scratch string (0 with ERANGE
// when it does not decode). A component whose decoded bytes are not UTF-8
// is replaced by their percent-encoding and *changed is set to 1; otherwise
// the component stays as it was and *changed is left alone.
int vorna_url_decode_component(vorna_string* component, vorna_string* scratch, uint32_t* changed);
// Request URI "/p%20ath?query": the path before the "?", percent-decoded
// ("+" kept), which must start with "/" and be UTF-8; the query after it,
// rebuilt from its pairs ("a=b&c") when some component was not UTF-8 once
// decoded (see vorna_url_decode_component). 0 with ERANGE when the path
// or a query component fails.
int vorna_url_parse_query(const vorna_string* uri, vorna_string* path, vorna_string* query);
