#pragma once
// Reads and writes single values in the standard codec's binary form.
// Subclasses extend it with types of their own (type bytes from 128 up).

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
 public:
  virtual ~StandardCodecSerializer();
  StandardCodecSerializer(StandardCodecSerializer const&) = delete;
  StandardCodecSerializer& operator=(StandardCodecSerializer const&) = delete;

  static const StandardCodecSerializer& GetInstance();

  // Reads one value: its type byte, then the value itself.
  EncodableValue ReadValue(ByteStreamReader* stream) const;

  // Writes the type byte, then the value.
  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;

 protected:
  StandardCodecSerializer();

  // Reads the value that follows the type byte |type|.
  virtual EncodableValue ReadValueOfType(uint8_t type, ByteStreamReader* stream) const;

  // Sizes: one byte below 254; 254 and two bytes up to 0xffff; 255 and four bytes above.
  size_t ReadSize(ByteStreamReader* stream) const;
  void WriteSize(size_t size, ByteStreamWriter* stream) const;
};

}  // namespace flutter
