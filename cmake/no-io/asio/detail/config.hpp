// Found before Asio's own configuration header by the libraries marked PURE in CMake: every Asio
// header includes it, so any Asio include in them stops the build here.
#error "pure protocol code does no I/O: it must not include Asio, directly or through a header"
