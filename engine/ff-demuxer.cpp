// ff-demuxer
