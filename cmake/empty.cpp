// Placeholder so that a layer without units still forms a library.
