// transition module
