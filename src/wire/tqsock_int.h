/*
 * tqsock_int.h - internal helpers of the socket transport.
 */
#ifndef TQ_WIRE_TQSOCK_INT_H
#define TQ_WIRE_TQSOCK_INT_H

/* Connects a non-blocking, close-on-exec client socket to the daemon at
 * path (NULL: the default) without waiting and without a message: the
 * descriptor, or -1 with the errno value of the failure in *err (a path
 * too long for the address gives ENAMETOOLONG; a daemon whose backlog is
 * full gives EAGAIN). */
int tq_client_socket_open(const char *path, int *err);

#endif
