import os, sys
import json


def tangled(a,b):
    if a:
        if b:
            for i in range(3):
                if i == b:
                    return i  
    return undefined_name
x=1
