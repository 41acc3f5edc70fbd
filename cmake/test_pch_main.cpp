// The target that owns the precompiled GoogleTest header every test executable reuses; it has
// no tests of its own.
