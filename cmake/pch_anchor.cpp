// The one source of the library that owns the compiled header of the benchmarks.
