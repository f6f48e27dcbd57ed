// ff-decoder
