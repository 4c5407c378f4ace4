// The host digest of several byte ranges one after another, in one call.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <span>

// digest must hold the algorithm's digest length.
HRESULT DigestOfParts(uint8_t hashId, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* digest);
