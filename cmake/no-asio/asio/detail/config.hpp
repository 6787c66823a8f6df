// Found before Asio's own configuration header by the server's POSIX build: every Asio header
// includes it, so an Asio include there stops the build here. The server waits through its own
// loop (lib/http/server/loop); Asio serves the Windows build only.
#error "the server's POSIX build does not use Asio: wait through lib/http/server/loop"
