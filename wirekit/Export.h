// Symbol visibility for the shared library: only what is marked WIREKIT_API
// is exported; everything else is built with hidden visibility.
#pragma once

#define WIREKIT_API __attribute__((visibility("default")))
