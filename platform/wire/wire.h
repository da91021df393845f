// The protocol between libkzic.so and kzqm in one include: the frame layer
// (wire/frame.h: header, verb numbers, limits, payload writing and reading)
// and each verb's payload codec (wire/verbs.h). docs/wire.md describes it.
#ifndef KZ_WIRE_H
#define KZ_WIRE_H

#include "wire/frame.h"
#include "wire/verbs.h"

#endif
