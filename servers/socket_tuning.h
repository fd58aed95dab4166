// Socket buffers for bulk transfers.
#pragma once

// The communications layer gives every socket a 2 KB receive and a 4 KB send buffer, the
// sizes of the classic sockets library. For a file transfer that is far too little: every
// few kilobytes would wait for the peer's (delayed) acknowledgement. A connection that
// carries files gets buffers of bulk size once it is up.
void widen_socket_buffers(int slot);
