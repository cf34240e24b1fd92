// URL-encoded forms and query strings ("a=1&b=two+words") taken apart into
// name-value lists.
#pragma once

struct vorna_nvlist;
struct vorna_string;

// Appends one entry per "&"-separated piece of the text: the name up to the
// first "=", the value after it (empty without "="). Empty pieces and
// pieces that start with "=" are skipped. With `decode`, name and value are
// percent-decoded with "+" as a space; a piece that does not decode is left
// out and makes the result 0 (ERANGE), the other pieces are still added.
// 1 when every piece was added; 0 with EINVAL for a null list.
int vorna_http_parse_form(vorna_nvlist* list, const vorna_string* text, int decode);
int vorna_http_parse_form_decoded(vorna_nvlist* list, const vorna_string* text);
