// The configuration the server writes when it finds none: the built-in
// default's "server" section, packed into the program, with the first host
// on a port that can be bound.
#pragma once

struct vorna_conf_cursor;

// Appends the default under "root" of the cursor's document. 1 on success.
int vorna_conffile_create_default(vorna_conf_cursor* cursor);
