// Loaded by the dynamic-loader tests: one function and one data symbol.
extern "C" int loadable_answer(int x) { return x * 2 + 1; }

extern "C" const char loadable_name[] = "loadable";
