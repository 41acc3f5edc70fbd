// The JSON layer in one include: values, the reader, the writer, records and enumerations,
// with the record codec's definitions, for files that declare records of their own.
#pragma once

#include "json/codec.h"
#include "json/enumeration.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/record_codec.h"
#include "json/value.h"
#include "json/writer.h"
