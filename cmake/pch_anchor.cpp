// Compiled only so that its target owns the shared precompiled headers (see TervikCompileTime.cmake).
