/* Debian's libmdnsd-dev ships headers that include the "config.h" of the
   library's own build, which the package leaves out: this stands in for it
   with what those headers ask of it. */
#define HAVE_NETINET_IN_H 1
#define HAVE_SYS_SOCKET_H 1
