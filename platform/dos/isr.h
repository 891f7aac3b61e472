// Real-mode interrupt entry stubs (filled in with the DOS backend).
#error "the DOS interrupt entry is not built yet"
