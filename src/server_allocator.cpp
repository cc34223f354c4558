// The settings of jemalloc, the allocator the server is linked with (CMakeLists.txt). Its
// background threads hand the pages of freed memory back to the system about a second after they
// were freed, in every arena, also where the thread that freed them then stays idle, as most
// blocking-pool threads do after a burst of large answers or uploads. MALLOC_CONF in the
// environment still overrides these.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
