// The HTTPS client's library pulls in a second TLS library (for protocols the agent never
// enables: its handles allow only http and https, which run on OpenSSL). That library
// initialises itself from a load-time constructor unless the program defines this function and
// has it return non-zero, its documented way to skip the implicit initialisation; a user of it
// that calls its global init explicitly is not affected. Skipped, the idle agent holds about
// 0.9 MiB less RSS (the library's pages touched by the constructor, and the 0.1 MiB it allocates).
//
// The definition must live in the executable itself (not in one of our static libraries, where
// nothing would pull it in), so that the dynamic linker finds it before the library's own.
extern "C" int _gnutls_global_init_skip(void) { return 1; }
