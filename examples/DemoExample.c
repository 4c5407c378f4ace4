/* The example, unchanged, as a function that the demo launcher calls in place of its main. */
#define main yent_example_main
#include "skf_example.c"
