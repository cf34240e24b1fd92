// The digest under which user passwords are stored in the configuration and
// compared at Basic authentication.
#pragma once

struct vorna_string;

// New string: the lower-case hexadecimal MD5 of the padded standard Base64
// form of "user:password" in ISO-8859-1 (characters beyond it become "?").
// The stored configurations depend on exactly this form; it is unsalted and
// fast, so it protects a leaked configuration file poorly.
// Null with EINVAL for a null argument, with ERANGE for text that is not
// UTF-8.
vorna_string* vorna_codec_password_digest(const vorna_string* user, const vorna_string* password);
