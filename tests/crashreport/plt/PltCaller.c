/* A library that calls puts through its PLT (or, built with -fno-plt, through its GOT cell),
   so the code analysis can name the import before and after the loader binds it. */
#include <stdio.h>

int CallPuts(const char *Text)
{
    return puts(Text);
}
