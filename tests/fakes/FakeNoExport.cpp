// A library that loads but has no VelaMusicLibsFunc.
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 1; }
