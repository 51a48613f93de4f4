"""The zip format as the packager writes it, for lib/library.zip and the
single file's archive alike."""

# Entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)

# The end record, written with no comment: its size and signature.
END_RECORD_SIZE = 22
END_RECORD_SIGNATURE = b"PK\5\6"
