// activation.h - starting under a service manager: a listening socket it
// passes (socket activation) and the readiness message tqd sends it.
//
// Built with libsystemd (TQD_HAVE_SYSTEMD), tqd asks sd_listen_fds and
// sd_notify; built without it (a device), it reads the same environment
// protocol itself: LISTEN_PID (tqd's process id) and LISTEN_FDS (the
// number of descriptors, from 3) name the passed descriptors, and
// NOTIFY_SOCKET names the datagram socket that hears "READY=1".

#ifndef TQD_ACTIVATION_H
#define TQD_ACTIVATION_H

namespace tqd {

// The listening socket passed to tqd: its descriptor (close-on-exec), -1
// when none was passed, or -2 after one line on standard error when what
// was passed is not one AF_UNIX sequenced-packet socket listening. The
// environment variables of the protocol are removed either way.
int passed_socket();

// Tells the service manager that tqd serves, when one is listening.
void notify_ready();

}  // namespace tqd

#endif  // TQD_ACTIVATION_H
