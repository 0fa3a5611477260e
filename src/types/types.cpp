// Anchor so that the types library exists before its first module lands.
