// The spare descriptor kept by the socket code: when the process runs out of
// descriptors, the loop's pass frees it to accept and drop one pending
// connection, so that the listening socket does not stay readable.
#ifndef RUNWARDEN_UNIX_FD_SPARE_H
#define RUNWARDEN_UNIX_FD_SPARE_H

// Accepts and closes one pending connection on listen_fd with the spare
// descriptor's room, then opens the spare again.
void drop_pending_connection(int listen_fd);

#endif
