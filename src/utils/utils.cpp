// Anchor so that the utils library exists before its first module lands.
