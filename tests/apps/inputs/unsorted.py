import sys
from collections import OrderedDict, defaultdict
import os, json
from .local import thing
import requests
from typing import (List,
    Dict)
import numpy as np


print(sys, OrderedDict, defaultdict, os, json, thing, requests, List, Dict, np)
