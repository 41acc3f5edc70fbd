// The target that owns the precompiled standard headers the product libraries reuse; it has no
// code of its own.
