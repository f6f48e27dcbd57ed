// ff-decode-loops
